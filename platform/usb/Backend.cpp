// The process's choice of backend, status names and the build's configured USB ids.
#include "platform/usb/Selection.h"
#include "platform/usb/Usb.h"
#include "platform/usb/UsbBuildConfig.h"

namespace platform::usb {

// Turns status values into text, hands out the USB ids set at build time and picks the backend
// that callers talk to. The choice is made anew on each call of Current(), and the libusb backend
// is built only when it is first picked.
const char* StatusName(Status status)
{
    switch (status) {
    case Status::Ok:
        return "ok";
    case Status::Timeout:
        return "timeout";
    case Status::Stall:
        return "stall";
    case Status::Gone:
        return "gone";
    case Status::IoError:
        return "io error";
    case Status::NotFound:
        return "not found";
    case Status::AccessDenied:
        return "access denied";
    case Status::Busy:
        return "busy";
    case Status::Cancelled:
        return "cancelled";
    case Status::Overflow:
        return "overflow";
    case Status::InvalidArgument:
        return "invalid argument";
    case Status::NoMemory:
        return "no memory";
    case Status::NotSupported:
        return "not supported";
    }
    // Reached only by a value outside the cases above, so the result is never null.
    return "?";
}

std::span<const UsbId> ConfiguredIds() { return kBuildUsbIds; }

Backend& Current() { return detail::SimulationActive() ? SimulatedBackend() : LibusbBackend(); }

}  // namespace platform::usb
