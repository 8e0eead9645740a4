// How the process chooses its backend (internal to platform/usb).
#pragma once

namespace platform::usb::detail {

// True when SCANSIM asks for the simulated device or simulated devices are attached in-process.
bool SimulationActive();

}  // namespace platform::usb::detail
