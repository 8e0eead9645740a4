// The USB seam under the driver's transport: image-interface paths, opening a path, pipes, descriptors,
// hub ports and driver values, served by the software scanner or by libusb.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::usb {

// Outcome of a call. Each failure has its own code so that the transport can tell a device that left
// (Gone) from one that refused (Stall) or was slow (Timeout).
enum class Status : uint8_t {
    Ok,
    Timeout,          // nothing came (or went) within the time-out
    Stall,            // the device halted the pipe or refused the request
    Gone,             // the device left the bus; every later call on the handle says so too
    IoError,          // the transfer failed on the bus or in the host
    NotFound,         // no device behind the path
    AccessDenied,     // a device is there, but this user may not open it
    Busy,             // another program holds the device's interface
    Cancelled,        // CancelInterrupt ended the read
    Overflow,         // the device sent more than the buffer holds
    InvalidArgument,  // a request that USB cannot carry (wrong direction bit, control data over 65535 bytes)
    NoMemory,
    NotSupported,     // the device lacks the pipe asked for
};

// "ok", "timeout", "stall", ...: for logs and test messages.
const char* StatusName(Status status);

// A status and the bytes moved; a failed transfer may still have moved some.
struct Result {
    Status status = Status::Ok;
    std::size_t count = 0;
    bool Ok() const { return status == Status::Ok; }
};

// The setup fields of a control request; its length is the size of the data span. Bit 7 of the
// request type is the direction and must agree with the call (ControlIn or ControlOut).
struct ControlSetup {
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
};

inline constexpr std::size_t kMaxControlData = 0xFFFF;  // wLength is 16 bits

// Read, write and event (interrupt-pipe) time-outs in seconds; 0 waits until the device answers
// (for real hardware a long finite wait, given up once the cancel flag is set).
struct Timeouts {
    uint32_t readSeconds = 0;
    uint32_t writeSeconds = 0;
    uint32_t eventSeconds = 0;
    // The device object's flag that its close sets; it outlives every transfer of the device.
    const std::atomic<bool>* cancel = nullptr;
};

enum class Pipe : uint8_t { BulkIn, BulkOut, InterruptIn };

// The short device description the transport checks a path against.
struct DeviceIds {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t release = 0;     // bcdDevice
    uint16_t languageId = 0;  // the device's first string language, 0 when it has no strings
};

namespace descriptor {
inline constexpr uint8_t kDevice = 0x01;
inline constexpr uint8_t kString = 0x03;
inline constexpr uint16_t kUsEnglish = 0x0409;
}  // namespace descriptor

// Speed codes of a hub port, in the order of the bus generations.
enum class Speed : uint8_t { Low = 0, Full = 1, High = 2, Super = 3 };

enum class PortState : uint8_t { Empty, Connected };

struct HubPort {
    uint32_t hub = 0;   // 1, 2, ... in the order the hubs were found
    uint32_t port = 0;  // 1-based port number on that hub
    PortState state = PortState::Empty;
    uint16_t vendorId = 0;  // of the device on the port, when connected
    uint16_t productId = 0;
    Speed speed = Speed::Full;
};

// What the system's driver database says about a device that has no USB strings of its own (a
// virtual device): its driver key and the vendor and description stored under it.
struct DriverValues {
    std::string driverKey;
    std::string vendor;
    std::string description;
};

// One open of a device path. Calls on one object may come from several threads; the interrupt read
// and CancelInterrupt are meant to be called from different ones.
class Device {
public:
    virtual ~Device() = default;

    virtual const std::string& Path() const = 0;
    virtual void SetTimeouts(const Timeouts& timeouts) = 0;

    virtual Result ControlIn(const ControlSetup& setup, std::span<uint8_t> data) = 0;
    virtual Result ControlOut(const ControlSetup& setup, std::span<const uint8_t> data) = 0;
    // One read of up to data.size() bytes; a short packet ends it early with Ok and the count.
    virtual Result BulkRead(std::span<uint8_t> data) = 0;
    virtual Result BulkWrite(std::span<const uint8_t> data) = 0;

    // Waits for one report for at most the event time-out (none: until a report, a cancel or loss).
    virtual Result InterruptRead(std::span<uint8_t> data) = 0;
    // Waits for one report for at most waitMs. A report that arrives after the wait is not lost: the
    // next read gets it.
    virtual Result InterruptReadFor(std::span<uint8_t> data, uint32_t waitMs) = 0;
    // Ends the interrupt reads of this object that are waiting now with Cancelled (libusb: the one
    // read that the path keeps pending, whichever object started it).
    virtual void CancelInterrupt() = 0;
    // Clears a halt on the pipe (the standard clear-feature request).
    virtual Result ResetPipe(Pipe pipe) = 0;

    virtual Status GetDeviceIds(DeviceIds& ids) = 0;
    // A standard descriptor of `type` (descriptor::kDevice, kString, ...) as the device sends it; the
    // count says how many bytes arrived.
    virtual Result GetDescriptor(uint8_t type, uint8_t index, uint16_t languageId, std::span<uint8_t> data) = 0;
};

struct Opened {
    Status status = Status::NotFound;
    std::unique_ptr<Device> device;  // set exactly when status is Ok
};

class Backend {
public:
    virtual ~Backend() = default;

    // The image interfaces present now, as paths in the order of the bus.
    virtual std::vector<std::string> Enumerate() = 0;
    // Opens a path (compared without case). Cheap to repeat: what the backend needs to reach the
    // device stays with it between opens.
    virtual Opened Open(std::string_view path) = 0;
    // Looks at the bus again (not at what is kept between opens): is the device of the path there?
    virtual bool Present(std::string_view path) = 0;
    // Lets go of what is kept for the path between opens (for libusb the handle and the claimed
    // interface, which other processes cannot have meanwhile), once its open objects are closed.
    virtual void Release(std::string_view path) = 0;
    // The ports of every hub, in the order of the hubs and their port numbers.
    virtual std::vector<HubPort> HubPorts() = 0;
    // What the system's driver database keeps for the device (the transport reads it for virtual
    // devices, which have no strings of their own); NotFound where there is no such database.
    virtual Status ReadDriverValues(std::string_view path, DriverValues& values) = 0;
};

// The backend of this process: the software scanner when SCANSIM is "1" or "1,<options>" or when
// simulated devices are attached in the process (AttachSimulated), else libusb.
Backend& Current();
Backend& SimulatedBackend();
// The libusb backend that looks for the build's configured vendor and product ids.
Backend& LibusbBackend();

struct UsbId {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
};

// The vendor and product ids the build was configured for (the supported scanner's).
std::span<const UsbId> ConfiguredIds();

// A libusb backend of its own that enumerates devices with the given ids. A machine without USB
// (no usbfs) gives a backend without devices.
std::unique_ptr<Backend> MakeLibusbBackend(std::vector<UsbId> ids);

}  // namespace platform::usb
