// The libusb backend for real scanners: attached devices of the served ids as interface paths, one
// handle with its claimed interface kept per path between opens, and a lost device reported as gone.
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <mutex>

#include "platform/usb/InterfacePath.h"
#include "platform/usb/LibusbInterrupt.h"
#include "platform/usb/LibusbOwners.h"
#include "platform/usb/LibusbTransfer.h"
#include "platform/usb/Usb.h"

namespace platform::usb {

namespace {

using detail::MapLibusbError;

// Large reads go to libusb in pieces that its int lengths can carry.
constexpr std::size_t kMaxBulkPiece = std::size_t{1} << 30;

// Endpoint addresses include the direction bit, as in 0x81 for IN endpoint 1. Zero marks a pipe
// that was not found, which is unambiguous because address 0 is the default control pipe; Bulk()
// and ResetPipe() answer NotSupported for it.
struct Endpoints {
    int interfaceNumber = -1;
    uint8_t bulkIn = 0;
    uint8_t bulkOut = 0;
    uint8_t interruptIn = 0;
};

// What is kept for one path between opens. Members close in reverse order: the interrupt read ends
// before the interface is released, and the interface before the handle closes.
struct Link {
    std::shared_ptr<libusb_context> context;  // outlives the handle, whoever lets go of the link last
    std::string path;
    libusb_device* device = nullptr;  // referenced by the handle
    detail::HandleOwner handle;
    detail::InterfaceClaim claim;
    Endpoints endpoints;
    DeviceIds ids;
    // Shared by every LibusbDevice on this link, so a loss that one of them meets stops the others
    // too. Open() replaces a lost link instead of clearing the flag.
    std::atomic<bool> lost{false};
    std::unique_ptr<detail::InterruptPipe> interrupt;
};

// Saturates instead of wrapping: 4294967 s gives 4294967000 ms, 4294968 s gives UINT_MAX. Zero
// stays zero.
unsigned TimeoutMs(uint32_t seconds)
{
    return seconds > UINT_MAX / 1000 ? UINT_MAX : seconds * 1000;
}

// Letters, digits, '.', '-' and '_' of a serial number; anything else would not survive in a path.
std::string InstanceFromSerial(const unsigned char* text, int length)
{
    std::string s;
    for (int i = 0; i < length && s.size() < kMaxInstanceLength; ++i) {
        const unsigned char c = text[i];
        const bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
                          c == '-' || c == '_';
        // Replaced rather than dropped, so "AB 12#7" becomes "AB_12_7". With the length limit
        // above, any non-empty result passes ValidInstance.
        s.push_back(keep ? static_cast<char>(c) : '_');
    }
    return s;
}

// Where the device sits: bus and port chain, for devices without a readable serial number.
std::string LocationInstance(libusb_device* device)
{
    // USB nests at most seven ports deep, so eight entries are enough. An error (negative) or a
    // root hub (0) adds no port. Bus 1 with ports 2 and 4 gives "loc_1-2.4".
    uint8_t ports[8];
    const int n = libusb_get_port_numbers(device, ports, static_cast<int>(sizeof ports));
    std::string s = "loc_" + std::to_string(libusb_get_bus_number(device));
    for (int i = 0; i < n; ++i)
        s += (i == 0 ? '-' : '.') + std::to_string(ports[i]);
    return s;
}

// Empty without a handle, without a serial number (string index 0 means none) or when the read
// fails. Enumerate() then falls back to the location, and Open() can match the device by location
// only.
std::string SerialInstance(libusb_device_handle* handle, const libusb_device_descriptor& desc)
{
    if (handle == nullptr || desc.iSerialNumber == 0)
        return {};
    unsigned char text[256];
    const int n = libusb_get_string_descriptor_ascii(handle, desc.iSerialNumber, text, static_cast<int>(sizeof text));
    return n > 0 ? InstanceFromSerial(text, n) : std::string{};
}

// The interface with a bulk pair (and the interrupt pipe, when it has one) of the active configuration.
Status FindEndpoints(libusb_device* device, Endpoints& found)
{
    libusb_config_descriptor* raw = nullptr;
    const int rc = libusb_get_active_config_descriptor(device, &raw);
    if (rc < 0)
        return MapLibusbError(rc);
    // alt and ep below point into this descriptor; found receives plain numbers, so nothing refers
    // to it after the return.
    const detail::ConfigOwner config(raw);
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& iface = config->interface[i];
        if (iface.num_altsetting < 1)
            continue;
        // Only the first alternate setting counts, because Connect() claims the interface without
        // selecting another one.
        const libusb_interface_descriptor& alt = iface.altsetting[0];
        // Starts afresh for each interface, so that a bulk IN of one and a bulk OUT of another
        // never make a pair.
        Endpoints e;
        e.interfaceNumber = alt.bInterfaceNumber;
        for (int k = 0; k < alt.bNumEndpoints; ++k) {
            const libusb_endpoint_descriptor& ep = alt.endpoint[k];
            const int type = ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
            const bool in = (ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
            if (type == LIBUSB_TRANSFER_TYPE_BULK && in && e.bulkIn == 0)
                e.bulkIn = ep.bEndpointAddress;
            else if (type == LIBUSB_TRANSFER_TYPE_BULK && !in && e.bulkOut == 0)
                e.bulkOut = ep.bEndpointAddress;
            else if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && in && e.interruptIn == 0)
                e.interruptIn = ep.bEndpointAddress;
        }
        // The first interface with both bulk directions wins; an interrupt endpoint is optional.
        // When none qualifies, found stays as the caller passed it.
        if (e.bulkIn != 0 && e.bulkOut != 0) {
            found = e;
            return Status::Ok;
        }
    }
    return Status::NotSupported;
}

// A caller's view of a Link, which several of these objects may share. Timeouts and the cancel
// flag belong to the object; the handle, endpoints and loss flag belong to the link. Destroying an
// object only drops its reference, so the connection stays open while the backend or another
// object keeps the link.
class LibusbDevice final : public Device {
public:
    explicit LibusbDevice(std::shared_ptr<Link> link) : link_(std::move(link)) {}

    const std::string& Path() const override { return link_->path; }

    void SetTimeouts(const Timeouts& timeouts) override
    {
        readMs_.store(TimeoutMs(timeouts.readSeconds));
        writeMs_.store(TimeoutMs(timeouts.writeSeconds));
        eventSeconds_.store(timeouts.eventSeconds);
        // Keeps the pointer, not the value: the flag must outlive the bulk transfers that use it.
        // Bulk() loads it once at its start, so a transfer under way goes on with the earlier
        // pointer and timeout.
        cancel_.store(timeouts.cancel);
    }

    Result ControlIn(const ControlSetup& setup, std::span<uint8_t> data) override
    {
        // The request's direction bit must agree with the method, and the size is checked before
        // it is narrowed to the 16-bit length of the setup stage.
        if ((setup.requestType & LIBUSB_ENDPOINT_DIR_MASK) != LIBUSB_ENDPOINT_IN || data.size() > kMaxControlData)
            return {Status::InvalidArgument, 0};
        if (link_->lost)
            return {Status::Gone, 0};
        return Count(libusb_control_transfer(link_->handle.get(), setup.requestType, setup.request, setup.value,
                                             setup.index, data.data(), static_cast<uint16_t>(data.size()),
                                             detail::ControlTimeoutMs(readMs_.load())));
    }

    Result ControlOut(const ControlSetup& setup, std::span<const uint8_t> data) override
    {
        // An IN request passed here would let libusb write into the caller's const data.
        if ((setup.requestType & LIBUSB_ENDPOINT_DIR_MASK) != LIBUSB_ENDPOINT_OUT || data.size() > kMaxControlData)
            return {Status::InvalidArgument, 0};
        if (link_->lost)
            return {Status::Gone, 0};
        // libusb takes one pointer for both directions; it only reads an OUT stage.
        return Count(libusb_control_transfer(link_->handle.get(), setup.requestType, setup.request, setup.value,
                                             setup.index, const_cast<uint8_t*>(data.data()),
                                             static_cast<uint16_t>(data.size()),
                                             detail::ControlTimeoutMs(writeMs_.load())));
    }

    Result BulkRead(std::span<uint8_t> data) override { return Bulk(link_->endpoints.bulkIn, data, readMs_.load()); }

    Result BulkWrite(std::span<const uint8_t> data) override
    {
        // The cast is sound because bulkOut is an OUT endpoint, from which FindEndpoints() keeps
        // IN addresses away; libusb only reads the buffer.
        return Bulk(link_->endpoints.bulkOut, {const_cast<uint8_t*>(data.data()), data.size()}, writeMs_.load());
    }

    Result InterruptRead(std::span<uint8_t> data) override
    {
        // Zero passes on no limit at all, not a wait of 0 ms. The product is taken in 64 bits
        // because from 4294968 s on it would wrap in 32.
        const uint32_t seconds = eventSeconds_.load();
        return Interrupt(data, seconds == 0 ? std::nullopt : std::optional<uint64_t>(uint64_t{seconds} * 1000));
    }

    Result InterruptReadFor(std::span<uint8_t> data, uint32_t waitMs) override { return Interrupt(data, waitMs); }

    void CancelInterrupt() override
    {
        // The pipe belongs to the link, so this reaches reads started through any object that
        // shares it. Without an interrupt endpoint there is nothing to cancel.
        if (link_->interrupt)
            link_->interrupt->Cancel();
    }

    Result ResetPipe(Pipe pipe) override
    {
        const Endpoints& e = link_->endpoints;
        const uint8_t endpoint = pipe == Pipe::BulkIn ? e.bulkIn : pipe == Pipe::BulkOut ? e.bulkOut : e.interruptIn;
        if (endpoint == 0)
            return {Status::NotSupported, 0};
        if (link_->lost)
            return {Status::Gone, 0};
        return Count(libusb_clear_halt(link_->handle.get(), endpoint));
    }

    Status GetDeviceIds(DeviceIds& ids) override
    {
        if (link_->lost)
            return Status::Gone;
        // Answered from what Connect() stored, without a transfer to the device.
        ids = link_->ids;
        return Status::Ok;
    }

    Result GetDescriptor(uint8_t type, uint8_t index, uint16_t languageId, std::span<uint8_t> data) override
    {
        if (data.size() > kMaxControlData)
            return {Status::InvalidArgument, 0};
        if (link_->lost)
            return {Status::Gone, 0};
        const int length = static_cast<int>(data.size());
        // libusb's general descriptor call takes no language, so strings need their own;
        // languageId has no effect for other types.
        if (type == descriptor::kString)
            return Count(libusb_get_string_descriptor(link_->handle.get(), index, languageId, data.data(), length));
        return Count(libusb_get_descriptor(link_->handle.get(), type, index, data.data(), length));
    }

private:
    // Splits libusb's single return value: negative is an error, anything else a byte count (0 for
    // a cleared halt). A missing device also marks the link, so that later calls return Gone
    // without using the handle and the next Open() connects anew.
    Result Count(int rc)
    {
        if (rc == LIBUSB_ERROR_NO_DEVICE)
            link_->lost = true;
        if (rc < 0)
            return {MapLibusbError(rc), 0};
        return {Status::Ok, static_cast<std::size_t>(rc)};
    }

    Result Bulk(uint8_t endpoint, std::span<uint8_t> data, unsigned timeoutMs)
    {
        if (endpoint == 0)
            return {Status::NotSupported, 0};
        if (link_->lost)
            return {Status::Gone, 0};
        libusb_device_handle* handle = link_->handle.get();
        const detail::BulkCall call = [handle, endpoint](uint8_t* bytes, int length, int* actual, unsigned ms) {
            return libusb_bulk_transfer(handle, endpoint, bytes, length, actual, ms);
        };
        detail::TransferWait wait;
        wait.timeoutMs = timeoutMs;
        wait.cancel = cancel_.load();
        std::size_t total = 0;
        // The body runs once even for an empty span, so a zero-length transfer still reaches
        // BulkWithin.
        do {
            // A buffer of 3 * 2^29 bytes goes as one piece of 2^30 and one of 2^29.
            const std::size_t piece = std::min(data.size() - total, kMaxBulkPiece);
            const Result r = detail::BulkWithin(call, data.data() + total, static_cast<int>(piece), wait);
            total += r.count;
            if (!r.Ok()) {
                if (r.status == Status::Gone)
                    link_->lost = true;
                // Bytes moved before the failure are reported along with it, including those of
                // earlier pieces.
                return {r.status, total};
            }
            if (r.count < piece)
                break;  // a short packet ends the transfer
        } while (total < data.size());
        return {Status::Ok, total};
    }

    Result Interrupt(std::span<uint8_t> data, std::optional<uint64_t> waitMs)
    {
        if (!link_->interrupt)
            return {Status::NotSupported, 0};
        return link_->interrupt->Read(data, waitMs, link_->lost);
    }

    std::shared_ptr<Link> link_;
    std::atomic<unsigned> readMs_{0};
    std::atomic<unsigned> writeMs_{0};
    std::atomic<uint32_t> eventSeconds_{0};
    std::atomic<const std::atomic<bool>*> cancel_{nullptr};
};

// Keeps one Link per opened path, so that closing and reopening a path reuses the claimed
// interface. Open() adds links, Present() marks them lost, and Release() or an Open() that finds a
// lost one removes them. Without a context the list methods return nothing and Open() answers
// NotFound.
class Libusb final : public Backend {
public:
    explicit Libusb(std::vector<UsbId> ids) : ids_(std::move(ids))
    {
        libusb_context* raw = nullptr;
        // No usbfs (a container, a machine without USB): no context, and so no devices.
        if (libusb_init(&raw) == 0)
            context_ = std::shared_ptr<libusb_context>(raw, detail::ContextExit{});
    }

    std::vector<std::string> Enumerate() override
    {
        std::vector<std::string> paths;
        if (!context_)
            return paths;
        std::lock_guard lock(mutex_);
        const detail::DeviceList list(context_.get());
        for (libusb_device* device : list.Devices()) {
            libusb_device_descriptor desc{};
            if (libusb_get_device_descriptor(device, &desc) != 0 || !Served(desc))
                continue;
            // A device with a live link is listed under the path it was opened by. This keeps its
            // name steady, whether it came from the serial number or the location, and avoids
            // opening it a second time.
            if (auto link = LinkOf(device)) {
                paths.push_back(link->path);
                continue;
            }
            libusb_device_handle* raw = nullptr;
            // Opened just to read the serial number and closed again at the end of the pass. A
            // failed open leaves the handle null, and the device is still listed, by its location.
            const detail::HandleOwner handle(libusb_open(device, &raw) == 0 ? raw : nullptr);
            std::string instance = SerialInstance(handle.get(), desc);
            if (instance.empty())
                instance = LocationInstance(device);
            paths.push_back(FormatInterfacePath(desc.idVendor, desc.idProduct, instance));
        }
        return paths;
    }

    Opened Open(std::string_view path) override
    {
        const auto parsed = ParseInterfacePath(path);
        if (!parsed || !context_)
            return {Status::NotFound, nullptr};
        std::lock_guard lock(mutex_);
        const std::string key = PathKey(path);
        if (auto it = links_.find(key); it != links_.end()) {
            if (!it->second->lost)
                return {Status::Ok, std::make_unique<LibusbDevice>(it->second)};
            // Drops only the map's reference: objects still on the old link keep it alive and go
            // on answering Gone, while the search below looks for the device afresh.
            links_.erase(it);
        }
        const detail::DeviceList list(context_.get());
        // Stays NotFound unless a device with the right ids cannot be opened; a later device that
        // matches still wins over such a failure.
        Status failure = Status::NotFound;
        for (libusb_device* device : list.Devices()) {
            libusb_device_descriptor desc{};
            if (libusb_get_device_descriptor(device, &desc) != 0 || !Served(desc) ||
                desc.idVendor != parsed->vendorId || desc.idProduct != parsed->productId)
                continue;
            // Either form of the name is accepted, because Enumerate() gives a location path
            // whenever it cannot read the serial number, and that path must still open once the
            // serial number can be read.
            const bool atLocation = SamePath(FormatInterfacePath(desc.idVendor, desc.idProduct,
                                                                 LocationInstance(device)), path);
            libusb_device_handle* raw = nullptr;
            const int rc = libusb_open(device, &raw);
            if (rc != 0) {
                // Without a handle its serial number is unknown: this may be the device of the path,
                // so the reason it cannot be opened says more than "not found".
                failure = MapLibusbError(rc);
                continue;
            }
            detail::HandleOwner handle(raw);
            const std::string serial = SerialInstance(handle.get(), desc);
            const bool bySerial =
                !serial.empty() && SamePath(FormatInterfacePath(desc.idVendor, desc.idProduct, serial), path);
            if (!atLocation && !bySerial)
                continue;
            std::shared_ptr<Link> link;
            const Status status = Connect(device, desc, std::move(handle), std::string(path), link);
            if (status != Status::Ok)
                return {status, nullptr};
            // Stored only after Connect() succeeded, so the map never holds a half-built link. The
            // map and the returned object then share it.
            links_[key] = link;
            return {Status::Ok, std::make_unique<LibusbDevice>(std::move(link))};
        }
        return {failure, nullptr};
    }

    bool Present(std::string_view path) override
    {
        if (!context_)
            return false;
        {
            // The scope ends before Enumerate() is called below: that method takes the same mutex,
            // which is not recursive.
            std::lock_guard lock(mutex_);
            if (auto it = links_.find(PathKey(path)); it != links_.end()) {
                const detail::DeviceList list(context_.get());
                const auto devices = list.Devices();
                // Comparing pointers is enough: the link's open handle keeps its libusb_device
                // referenced, and libusb lists that same object while the device stays attached. A
                // replugged device appears as a new one.
                if (std::find(devices.begin(), devices.end(), it->second->device) != devices.end() &&
                    !it->second->lost)
                    return true;
                // Marks the link so that its open objects answer Gone at once and the next Open()
                // connects again. Until Open() or Release() removes the link, this path is
                // reported as absent.
                it->second->lost = true;
                return false;
            }
        }
        const auto paths = Enumerate();
        return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return SamePath(p, path); });
    }

    void Release(std::string_view path) override
    {
        std::lock_guard lock(mutex_);
        // The interface is released and the handle closed here only when no LibusbDevice shares
        // the link; otherwise that happens when the last one goes. An unknown path changes
        // nothing.
        links_.erase(PathKey(path));
    }

    std::vector<HubPort> HubPorts() override
    {
        std::vector<HubPort> ports;
        if (!context_)
            return ports;
        // Must live to the end of the method: libusb guarantees the parent pointers used below
        // only while the device list is held.
        const detail::DeviceList list(context_.get());
        std::vector<libusb_device*> hubs;
        for (libusb_device* device : list.Devices()) {
            libusb_device_descriptor desc{};
            if (libusb_get_device_descriptor(device, &desc) == 0 && desc.bDeviceClass == LIBUSB_CLASS_HUB)
                hubs.push_back(device);
        }
        for (libusb_device* device : list.Devices()) {
            // Root hubs have no parent and drop out here. A hub plugged into another hub is
            // reported as a device on its port as well as serving as a hub itself.
            const auto hub = std::find(hubs.begin(), hubs.end(), libusb_get_parent(device));
            const auto speed = SpeedOf(libusb_get_device_speed(device));
            libusb_device_descriptor desc{};
            if (hub == hubs.end() || !speed || libusb_get_device_descriptor(device, &desc) != 0)
                continue;
            HubPort& p = ports.emplace_back();
            // Hubs count from 1 in the order libusb lists them, so the third hub found gets 2 + 1
            // = 3. The number holds for this call's list, not for the hub across calls.
            p.hub = static_cast<uint32_t>(hub - hubs.begin() + 1);
            p.port = libusb_get_port_number(device);
            p.state = PortState::Connected;
            p.vendorId = desc.idVendor;
            p.productId = desc.idProduct;
            p.speed = *speed;
        }
        std::sort(ports.begin(), ports.end(),
                  [](const HubPort& a, const HubPort& b) { return a.hub != b.hub ? a.hub < b.hub : a.port < b.port; });
        return ports;
    }

    // This backend has no driver values for any path; the output is left untouched.
    Status ReadDriverValues(std::string_view, DriverValues&) override { return Status::NotFound; }

private:
    static std::optional<Speed> SpeedOf(int speed)
    {
        switch (speed) {
        case LIBUSB_SPEED_LOW:
            return Speed::Low;
        case LIBUSB_SPEED_FULL:
            return Speed::Full;
        case LIBUSB_SPEED_HIGH:
            return Speed::High;
        case LIBUSB_SPEED_SUPER:
        case LIBUSB_SPEED_SUPER_PLUS:
            return Speed::Super;
        // An unknown speed makes HubPorts() leave the device out rather than guess one.
        default:
            return std::nullopt;
        }
    }

    bool Served(const libusb_device_descriptor& desc) const
    {
        return std::any_of(ids_.begin(), ids_.end(), [&](const UsbId& id) {
            return id.vendorId == desc.idVendor && id.productId == desc.idProduct;
        });
    }

    // Requires mutex_.
    std::shared_ptr<Link> LinkOf(libusb_device* device) const
    {
        // Lost links are skipped, so Enumerate() works out the name of such a device anew.
        for (const auto& [key, link] : links_)
            if (link->device == device && !link->lost)
                return link;
        return nullptr;
    }

    // Builds a complete link or fails without touching out. The handle is passed by value, so an
    // early return closes it. The caller must hold mutex_, since Open() stores the result in
    // links_.
    Status Connect(libusb_device* device, const libusb_device_descriptor& desc, detail::HandleOwner handle,
                   std::string path, std::shared_ptr<Link>& out)
    {
        auto link = std::make_shared<Link>();
        link->context = context_;
        link->path = std::move(path);
        link->device = device;
        const Status found = FindEndpoints(device, link->endpoints);
        if (found != Status::Ok)
            return found;
        // A kernel driver that bound to the interface gives it up while we hold it, and gets it back after.
        (void)libusb_set_auto_detach_kernel_driver(handle.get(), 1);
        // Claimed before the claim object is made, so that a refusal, such as another process
        // holding the interface, leaves nothing to release.
        const int rc = libusb_claim_interface(handle.get(), link->endpoints.interfaceNumber);
        if (rc < 0)
            return MapLibusbError(rc);
        // The handle moves into the link first, because the claim and the interrupt pipe below use
        // it and must go before it does.
        link->handle = std::move(handle);
        link->claim = detail::InterfaceClaim(link->handle.get(), link->endpoints.interfaceNumber);
        unsigned char languages[255];
        const int n =
            libusb_get_string_descriptor(link->handle.get(), 0, 0, languages, static_cast<int>(sizeof languages));
        // String descriptor 0 lists the supported languages after a two-byte header, low byte
        // first: 04 03 09 04 yields 0x0409. Fewer than four bytes, or an error, leave the language
        // at 0 and do not fail the open.
        link->ids = DeviceIds{desc.idVendor, desc.idProduct, desc.bcdDevice,
                              n >= 4 ? static_cast<uint16_t>(languages[2] | (languages[3] << 8)) : uint16_t{0}};
        // Left null without an interrupt endpoint, which is what makes interrupt reads answer
        // NotSupported.
        if (link->endpoints.interruptIn != 0)
            link->interrupt = std::make_unique<detail::InterruptPipe>(context_.get(), link->handle.get(),
                                                                      link->endpoints.interruptIn);
        out = std::move(link);
        return Status::Ok;
    }

    const std::vector<UsbId> ids_;
    // Each link holds a share too, so a device object that outlives this backend still has a live
    // context.
    std::shared_ptr<libusb_context> context_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Link>> links_;  // by PathKey; guarded by mutex_
};

}  // namespace

// Each call makes a separate backend with its own context and links, apart from the shared one
// below.
std::unique_ptr<Backend> MakeLibusbBackend(std::vector<UsbId> ids) { return std::make_unique<Libusb>(std::move(ids)); }

Backend& LibusbBackend()
{
    // Built on the first call, which C++ makes safe between threads, and then kept for the life of
    // the process; the served ids are copied once at that point.
    static Libusb backend(std::vector<UsbId>(ConfiguredIds().begin(), ConfiguredIds().end()));
    return backend;
}

}  // namespace platform::usb
