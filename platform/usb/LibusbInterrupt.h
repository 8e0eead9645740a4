// The interrupt pipe of a libusb device: one read kept pending across calls, as the button report
// may come at any time and must not be lost between polls (internal to platform/usb).
#pragma once

#include <libusb.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/usb/LibusbOwners.h"
#include "platform/usb/Usb.h"

namespace platform::usb::detail {

Status MapLibusbError(int code);

class InterruptPipe {
public:
    InterruptPipe(libusb_context* context, libusb_device_handle* handle, uint8_t endpoint);
    // Cancels a pending read and waits (bounded) for libusb to give it back.
    ~InterruptPipe();
    InterruptPipe(const InterruptPipe&) = delete;
    InterruptPipe& operator=(const InterruptPipe&) = delete;

    // Starts a read unless one is pending and waits at most waitMs for it (none: until it ends).
    // A read that has not ended stays pending for the next call. Readers take turns.
    Result Read(std::span<uint8_t> data, std::optional<uint64_t> waitMs, std::atomic<bool>& lost);
    // Ends the pending read with Cancelled.
    void Cancel();

private:
    // What the completion callback writes; it lives on the heap so that a read libusb never gives
    // back can be abandoned without leaving the callback a dangling target.
    struct Slot {
        std::vector<uint8_t> buffer;
        int completed = 0;  // libusb's completion flag, set in event handling
        libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
        int actual = 0;
    };
    static void LIBUSB_CALL Done(libusb_transfer* transfer);
    // Handles events until the pending read has ended or waitMs passed (none: no limit).
    bool WaitDone(std::optional<uint64_t> waitMs);

    libusb_context* const context_;
    libusb_device_handle* const handle_;
    const uint8_t endpoint_;
    std::mutex readMutex_;              // held by the one reader waiting for events
    std::mutex stateMutex_;
    bool submitted_ = false;            // guarded by stateMutex_
    TransferOwner transfer_;            // submitted and cancelled under stateMutex_
    std::unique_ptr<Slot> slot_;
};

}  // namespace platform::usb::detail
