// Software scanners on the USB seam: attached in-process by tests, or one for the whole process
// through SCANSIM=1[,option=value...] (and SCANSIM_TRANSCRIPT=<file> for a transcript of its transfers).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/usb/Usb.h"
#include "sim/ScanSim.h"

namespace platform::usb {

// Where a simulated device sits on its (simulated) hub, and where its transfers are written.
struct SimulatedPort {
    Speed speed = Speed::High;
    // When not empty, one line per transfer is appended to this file (opened O_APPEND|O_NOFOLLOW).
    std::string transcriptPath;
};

// Puts the device on the bus under the instance text and returns its path. Several opens of the path
// reach the same device. Throws std::invalid_argument for an instance that makes no valid path or a
// path that is taken.
std::string AttachSimulated(std::shared_ptr<scansim::ScanSim> scanner, std::string_view instance,
                            const SimulatedPort& port = {});

// Unplugs every device attached by AttachSimulated: open objects of their paths answer Gone from now
// on, waiting interrupt reads among them. The SCANSIM device stays.
void DetachAll();

// What SCANSIM asks for: the device's configuration, its instance text and port.
struct ScanSimSetting {
    scansim::Config config;
    std::string instance;
    SimulatedPort port;
};

// Reads a SCANSIM value. "" and "0" are off; "1" asks for the device, followed by options, comma
// separated, as key=value (keys without case, blanks around keys and values ignored, empty items
// skipped):
//   serial=<text>  instance=<text>  vendor=<text>  model=<text>  vid=<hex>  pid=<hex>  bcd=<hex>
//   nvm=1|2  paper=0|1  speed=low|full|high|super|0-3
//   sheets=<n>  duplexmode=<0-7>  multifeed=<list>  skew=<list>  blank=<list>  cancel=<list>
// where a list names sheets counted from 1, joined by '+' ("2+5"), each at most `sheets`. The
// instance is the serial number unless given. Anything not understood is an error: one line for each
// ("SCANSIM: unknown key 'foo'", "SCANSIM: nvm must be 1 or 2"), and then there is no setting.
struct ScanSimReading {
    std::optional<ScanSimSetting> setting;
    std::vector<std::string> errors;
};
ScanSimReading ReadScanSimSetting(std::string_view value);

// The setting alone: none when SCANSIM asks for no device or holds an error.
std::optional<ScanSimSetting> ParseScanSimSetting(std::string_view value);

// The error lines of this process's SCANSIM value (empty when it is unset or understood). They were
// written once to stderr when the USB layer first looked at SCANSIM; a driver logs them as they stand.
std::vector<std::string> ScanSimSettingErrors();

// The SCANSIM device of this process (made on first use), or none when SCANSIM does not ask for one.
std::shared_ptr<scansim::ScanSim> EnvironmentScanner();

}  // namespace platform::usb
