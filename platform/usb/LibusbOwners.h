// Move-only owners of libusb's resources: context, device list, handle, claimed interface, transfer,
// configuration descriptor (internal to platform/usb).
#pragma once

#include <libusb.h>

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

namespace platform::usb::detail {

// unique_ptr does not call its deleter on null, which matters here: libusb_exit(nullptr) would act
// on the default context.
struct ContextExit {
    void operator()(libusb_context* context) const noexcept { libusb_exit(context); }
};

struct HandleClose {
    void operator()(libusb_device_handle* handle) const noexcept { libusb_close(handle); }
};
using HandleOwner = std::unique_ptr<libusb_device_handle, HandleClose>;

// A transfer must not be freed while it is submitted. InterruptPipe therefore gives up ownership
// when a cancelled read does not come back in time.
struct TransferFree {
    void operator()(libusb_transfer* transfer) const noexcept { libusb_free_transfer(transfer); }
};
using TransferOwner = std::unique_ptr<libusb_transfer, TransferFree>;

struct ConfigFree {
    void operator()(libusb_config_descriptor* config) const noexcept { libusb_free_config_descriptor(config); }
};
using ConfigOwner = std::unique_ptr<libusb_config_descriptor, ConfigFree>;

// The devices on the bus at one moment; each keeps a reference while the list lives.
class DeviceList {
public:
    explicit DeviceList(libusb_context* context)
    {
        const ssize_t n = libusb_get_device_list(context, &list_);
        // A negative result is an error code; it becomes an empty list with nothing to free, so
        // callers see no devices rather than a failure.
        count_ = n > 0 ? static_cast<std::size_t>(n) : 0;
        if (n < 0)
            list_ = nullptr;
    }
    ~DeviceList()
    {
        // The 1 also drops the list's reference on each device, so a device needed for longer must
        // be referenced or opened before this.
        if (list_ != nullptr)
            libusb_free_device_list(list_, 1);
    }
    DeviceList(DeviceList&& other) noexcept
        : list_(std::exchange(other.list_, nullptr)), count_(std::exchange(other.count_, 0))
    {
    }
    DeviceList& operator=(DeviceList&&) = delete;
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;

    // The span points into the list and must not outlive it.
    std::span<libusb_device* const> Devices() const { return {list_, count_}; }

private:
    libusb_device** list_ = nullptr;
    std::size_t count_ = 0;
};

// An interface claimed on a handle, released before the handle closes (declare it after the handle).
class InterfaceClaim {
public:
    InterfaceClaim() = default;
    // Claims nothing itself: it takes over an interface already claimed on the handle.
    InterfaceClaim(libusb_device_handle* handle, int number) : handle_(handle), number_(number) {}
    ~InterfaceClaim()
    {
        if (handle_ != nullptr)
            libusb_release_interface(handle_, number_);
    }
    // A null handle marks an empty claim, so the source's number may stay as it is.
    InterfaceClaim(InterfaceClaim&& other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)), number_(other.number_)
    {
    }
    InterfaceClaim& operator=(InterfaceClaim&& other) noexcept
    {
        // Without this test a self-move would release the very claim it is meant to keep.
        if (this != &other) {
            if (handle_ != nullptr)
                libusb_release_interface(handle_, number_);
            handle_ = std::exchange(other.handle_, nullptr);
            number_ = other.number_;
        }
        return *this;
    }
    InterfaceClaim(const InterfaceClaim&) = delete;
    InterfaceClaim& operator=(const InterfaceClaim&) = delete;

private:
    libusb_device_handle* handle_ = nullptr;
    int number_ = -1;
};

}  // namespace platform::usb::detail
