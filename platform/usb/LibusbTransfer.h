// Bounded synchronous libusb transfers: libusb never gets a time-out of 0 (its "wait forever"), and a
// transfer without a time-out runs in slices that each re-check the device's cancel flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/usb/Usb.h"

namespace platform::usb::detail {

// One slice of a bulk transfer without a time-out; a closed device holds its thread this long at most.
inline constexpr unsigned kTransferSliceMs = 1000;
// What "no time-out" stands for: a bulk transfer gives up after this long in all.
inline constexpr uint64_t kNoTimeoutBulkMs = uint64_t{3600} * 1000;
// A control request is never repeated (a repeat would send the request again): without a time-out it
// gets this one finite wait.
inline constexpr unsigned kNoTimeoutControlMs = 60 * 1000;

// The synchronous transfer call, in the shape of libusb_bulk_transfer without handle and endpoint:
// the libusb result code, and in *actual the bytes moved (also when it timed out).
using BulkCall = std::function<int(uint8_t* data, int length, int* actual, unsigned timeoutMs)>;

struct TransferWait {
    unsigned timeoutMs = 0;                    // 0: none
    const std::atomic<bool>* cancel = nullptr;  // while set, a transfer without a time-out gives up
    unsigned sliceMs = kTransferSliceMs;
    uint64_t longWaitMs = kNoTimeoutBulkMs;
};

// One bulk transfer of length bytes (at most INT_MAX). A finite time-out is one call. Without one,
// calls of sliceMs each follow one another, going on after the bytes already moved, until the
// transfer ends, the cancel flag is seen set between slices (Cancelled) or longWaitMs have passed
// (Timeout). The count is every byte moved.
Result BulkWithin(const BulkCall& call, uint8_t* data, int length, const TransferWait& wait);

// The time-out handed to libusb for a control request: the given one, or kNoTimeoutControlMs for none.
inline unsigned ControlTimeoutMs(unsigned timeoutMs) { return timeoutMs != 0 ? timeoutMs : kNoTimeoutControlMs; }

}  // namespace platform::usb::detail
