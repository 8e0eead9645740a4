// The libusb interrupt pipe: one asynchronous read kept pending across calls, and its cancel.
#include "platform/usb/LibusbInterrupt.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace platform::usb::detail {

namespace {

// Button reports are a few bytes; this bounds what a caller's buffer may make us allocate.
constexpr std::size_t kMaxReport = 4096;
// Bounds the wait for a cancelled read in both the destructor and Cancel, so that neither hangs if
// libusb never delivers the completion.
constexpr uint64_t kReapMs = 2000;

Status MapTransferStatus(libusb_transfer_status status)
{
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return Status::Ok;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return Status::Timeout;
    case LIBUSB_TRANSFER_CANCELLED:
        return Status::Cancelled;
    case LIBUSB_TRANSFER_STALL:
        return Status::Stall;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return Status::Gone;
    case LIBUSB_TRANSFER_OVERFLOW:
        return Status::Overflow;
    case LIBUSB_TRANSFER_ERROR:
        break;
    }
    return Status::IoError;
}

}  // namespace

Status MapLibusbError(int code)
{
    // libusb's error codes are all negative; zero and positive results, such as a count, mean
    // success.
    if (code >= 0)
        return Status::Ok;
    switch (static_cast<libusb_error>(code)) {
    case LIBUSB_ERROR_TIMEOUT:
        return Status::Timeout;
    case LIBUSB_ERROR_PIPE:
        return Status::Stall;
    case LIBUSB_ERROR_NO_DEVICE:
        return Status::Gone;
    case LIBUSB_ERROR_NOT_FOUND:
        return Status::NotFound;
    case LIBUSB_ERROR_ACCESS:
        return Status::AccessDenied;
    case LIBUSB_ERROR_BUSY:
        return Status::Busy;
    case LIBUSB_ERROR_OVERFLOW:
        return Status::Overflow;
    case LIBUSB_ERROR_INVALID_PARAM:
        return Status::InvalidArgument;
    case LIBUSB_ERROR_NO_MEM:
        return Status::NoMemory;
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return Status::NotSupported;
    default:
        break;
    }
    return Status::IoError;
}

InterruptPipe::InterruptPipe(libusb_context* context, libusb_device_handle* handle, uint8_t endpoint)
    : context_(context), handle_(handle), endpoint_(endpoint), slot_(std::make_unique<Slot>())
{
}

InterruptPipe::~InterruptPipe()
{
    bool pending = false;
    {
        // The cancel is only a request: the read ends through Done, which runs while WaitDone
        // handles events. Hence the wait below, outside the lock.
        std::lock_guard state(stateMutex_);
        pending = submitted_;
        if (pending)
            libusb_cancel_transfer(transfer_.get());
    }
    if (pending && !WaitDone(kReapMs)) {
        // libusb still holds the read: freeing it now would let the completion write into freed
        // memory, so it is left behind (closing the handle detaches it).
        (void)transfer_.release();
        (void)slot_.release();
    }
}

// Runs inside libusb's event handling. The flag is set last because it is what ends WaitDone's
// loop, after which Read takes status and actual from the slot.
void LIBUSB_CALL InterruptPipe::Done(libusb_transfer* transfer)
{
    auto* slot = static_cast<Slot*>(transfer->user_data);
    slot->status = transfer->status;
    slot->actual = transfer->actual_length;
    slot->completed = 1;
}

bool InterruptPipe::WaitDone(std::optional<uint64_t> waitMs)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs.value_or(0));
    while (slot_->completed == 0) {
        // Events are handled for at most a second at a time and the flag is looked at in between:
        // a wait of 2500 ms takes about 1000, 1000 and 500.
        auto slice = std::chrono::milliseconds(1000);
        if (waitMs) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            slice = std::min(slice, left);
        }
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(slice.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((slice.count() % 1000) * 1000);
        // Given the flag, libusb also returns when another thread has handled the completion,
        // instead of sleeping out the slice. An interrupted or timed-out call just goes round
        // again; the deadline decides.
        const int rc = libusb_handle_events_timeout_completed(context_, &tv, &slot_->completed);
        if (rc < 0 && rc != LIBUSB_ERROR_INTERRUPTED && rc != LIBUSB_ERROR_TIMEOUT)
            return false;
    }
    return true;
}

Result InterruptPipe::Read(std::span<uint8_t> data, std::optional<uint64_t> waitMs, std::atomic<bool>& lost)
{
    if (data.empty())
        return {Status::InvalidArgument, 0};
    // Held through the whole wait, while stateMutex_ is taken only briefly, so that Cancel can
    // reach the transfer while a reader sits in WaitDone.
    std::lock_guard reader(readMutex_);
    if (lost)
        return {Status::Gone, 0};
    {
        std::lock_guard state(stateMutex_);
        // A read left over from an earlier call is joined, not restarted. Its buffer must not be
        // touched, as libusb may be writing into it; only with nothing submitted may it be
        // resized.
        if (!submitted_) {
            if (!transfer_) {
                transfer_.reset(libusb_alloc_transfer(0));
                if (!transfer_)
                    return {Status::NoMemory, 0};
            }
            slot_->buffer.assign(std::min(data.size(), kMaxReport), 0);
            // Cleared before the submit, since a flag left from the last read would end WaitDone
            // at once. The transfer's own time-out is 0 (none): waitMs limits the caller, not the
            // read.
            slot_->completed = 0;
            libusb_fill_interrupt_transfer(transfer_.get(), handle_, endpoint_, slot_->buffer.data(),
                                           static_cast<int>(slot_->buffer.size()), &InterruptPipe::Done, slot_.get(),
                                           0);
            const int rc = libusb_submit_transfer(transfer_.get());
            if (rc < 0) {
                if (rc == LIBUSB_ERROR_NO_DEVICE)
                    lost = true;
                return {MapLibusbError(rc), 0};
            }
            submitted_ = true;
        }
    }
    // submitted_ stays true here, which is what lets the next call pick up the same read.
    if (!WaitDone(waitMs))
        return {Status::Timeout, 0};
    {
        std::lock_guard state(stateMutex_);
        submitted_ = false;
    }
    const Status status = MapTransferStatus(slot_->status);
    if (status == Status::Gone)
        lost = true;
    const auto actual = static_cast<std::size_t>(std::max(slot_->actual, 0));
    // The buffer was sized by the call that started the read, perhaps not this one: a read started
    // for 8 bytes that brought 4, collected with room for 2, copies 2.
    const std::size_t n = std::min({data.size(), slot_->buffer.size(), actual});
    std::memcpy(data.data(), slot_->buffer.data(), n);
    return {status, n};
}

void InterruptPipe::Cancel()
{
    {
        std::lock_guard state(stateMutex_);
        if (!submitted_)
            return;
        libusb_cancel_transfer(transfer_.get());
    }
    // A waiting reader collects the cancelled read itself; with none, it is collected here so that
    // the next read starts afresh.
    std::unique_lock reader(readMutex_, std::try_to_lock);
    // Only a try: a reader inside Read holds this mutex for as long as it waits, and Cancel must
    // not block behind it.
    if (reader.owns_lock() && WaitDone(kReapMs)) {
        std::lock_guard state(stateMutex_);
        submitted_ = false;
    }
}

}  // namespace platform::usb::detail
