// Bounded synchronous libusb transfers: slices of a transfer without a time-out, and their cancel.
#include "platform/usb/LibusbTransfer.h"

#include <libusb.h>

#include <algorithm>

#include "platform/usb/LibusbInterrupt.h"

namespace platform::usb::detail {

Result BulkWithin(const BulkCall& call, uint8_t* data, int length, const TransferWait& wait)
{
    if (wait.timeoutMs != 0) {
        int actual = 0;
        const int rc = call(data, length, &actual, wait.timeoutMs);
        return {MapLibusbError(rc), static_cast<std::size_t>(std::max(actual, 0))};
    }
    // At least 1 ms: a slice of 0 would mean "wait forever" to libusb, and waited would never
    // grow.
    const unsigned sliceMs = std::max(wait.sliceMs, 1u);
    const auto cancelled = [&wait] { return wait.cancel != nullptr && wait.cancel->load(std::memory_order_acquire); };
    int total = 0;
    for (uint64_t waited = 0;;) {
        if (cancelled())
            return {Status::Cancelled, static_cast<std::size_t>(total)};
        if (waited >= wait.longWaitMs)
            return {Status::Timeout, static_cast<std::size_t>(total)};
        // The last slice is cut to what remains: 2500 ms in slices of 1000 gives 1000, 1000, 500.
        // waited adds up the slices granted, not measured time.
        const unsigned slice = static_cast<unsigned>(std::min<uint64_t>(sliceMs, wait.longWaitMs - waited));
        int actual = 0;
        const int rc = call(data + total, length - total, &actual, slice);
        total += std::clamp(actual, 0, length - total);
        waited += slice;
        // Only a time-out with bytes still missing goes on. A short transfer that succeeds ends
        // here as Ok, and so does one whose last byte came with an error code.
        if (rc != LIBUSB_ERROR_TIMEOUT || total == length)
            return {rc < 0 && total < length ? MapLibusbError(rc) : Status::Ok, static_cast<std::size_t>(total)};
    }
}

}  // namespace platform::usb::detail
